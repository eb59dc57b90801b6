/*
 * A failed send counts as temporary when its message starts with "4" or names a Winsock error.
 */
#include "app/report/exit_status.h"

FailureKind ClassifyFailure(std::string_view errorMessage) {
  if (errorMessage.starts_with('4')) return FailureKind::temporary;
  if (errorMessage.find("(Winsock error #") != std::string_view::npos) return FailureKind::temporary;
  return FailureKind::permanent;
}
