/*
 * Maps each run phase to the words a front end shows for it: the label's caption and the caption
 * of its one button.
 */
#include "app/run_events.h"

namespace jorv {

std::string PhaseCaption(TRunPhase phase) {
  switch (phase) {
    case rpVerifying:
      return "Verifying...";
    case rpDownloading:
      return "Downloading...";
    case rpUnpacking:
      return "Unpacking...";
    case rpFinished:
      return "Finished.";
    case rpFailed:
      return "Failed.";
  }
  // Reached only for a value outside the five phases; the label then shows no text.
  return {};
}

std::string PhaseButtonCaption(TRunPhase phase) {
  switch (phase) {
    case rpFinished:
      return "Hide";
    case rpFailed:
      return "Close";
    default:
      return "Cancel";
  }
}

}  // namespace jorv
