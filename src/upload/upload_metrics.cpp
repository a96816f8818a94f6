// The upload figures and the failure line.
#include "upload/upload_metrics.h"

#include <string>

#include "log.h"

namespace zavi::upload {

UploadMetrics& uploadMetrics() {
  static UploadMetrics metrics;
  return metrics;
}

void noteUploadAnswer(UploadOutcome outcome, const backend::Result& result) {
  uploadMetrics().outcomes.add(static_cast<std::uint32_t>(outcome));
  if (result.Success) return;
  std::string line = "upload ";
  if (!result.Id.empty()) line.append(result.Id).append(" ");
  line.append("failed: ");
  if (!result.Errors || result.Errors->empty()) {
    line.append("(no error given)");
  } else {
    for (std::size_t i = 0; i < result.Errors->size(); ++i) {
      if (i > 0) line.append("; ");
      // The backend's texts may hold anything; the line must stay one line.
      for (char c : (*result.Errors)[i]) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
  }
  log::writeDiagnostic(line);
}

}  // namespace zavi::upload
