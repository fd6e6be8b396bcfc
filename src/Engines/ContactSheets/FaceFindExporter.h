#pragma once

// The face sheet: frames where faces are seen best (frontal, eyes open, sharp, well placed, at
// different moments), found by a cascade of sampling passes, chosen for variety and written as
// one grid JPEG beside the video.

#include "Engines/ContactSheets/FaceFindScoring.h"

#include "Platform/Foundation/RunEvents.h"

#include <QString>

#include <functional>

namespace kivo::FaceFindExporter {

using Progress = std::function<void(double)>;
// Receives the export's "facefind ..." lines (the app and the smoke runner print them on
// standard output).
using ConsoleLine = std::function<void(const QString&)>;

enum class Pass { primary, dense, strict, plain };
// How many sample times a pass takes for a video of `duration` seconds.
int sampleCount(Pass pass, double duration);

// Writes "<base> copy.jpg" (or the stored face-find suffix) beside `input` and returns its path.
// An error on the main path is printed and the plain-frame fallback path runs; an error there is
// printed and thrown, as is exportFailed when the fallback places no frame at all (nothing is
// written then).
// Progress is its only event; grid, quality and the adult-mode settings come from the user
// defaults at the moment of the call.
QString exportSheet(const QString& input, const RunEvents& events = {}, const ConsoleLine& console = {});

}  // namespace kivo::FaceFindExporter
