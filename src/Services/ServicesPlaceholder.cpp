// The engines library.
