// The views library; the mode views and the shell live here.
