#include "cli/output_masking.h"

#include "core/secret_filter.h"

namespace pelmisto::cli {

MaskedStandardStreams::MaskedStandardStreams()
    : out_original_(std::cout.rdbuf()),
      err_original_(std::cerr.rdbuf()),
      out_(std::make_unique<core::MaskingStreambuf>(out_original_, core::ProcessSecrets())),
      err_(std::make_unique<core::MaskingStreambuf>(err_original_, core::ProcessSecrets())) {
  std::cout.rdbuf(out_.get());
  std::cerr.rdbuf(err_.get());
}

MaskedStandardStreams::~MaskedStandardStreams() {
  FlushAll();
  std::cout.rdbuf(out_original_);
  std::cerr.rdbuf(err_original_);
}

void MaskedStandardStreams::FlushAll() {
  std::cout.flush();
  std::cerr.flush();
}

}  // namespace pelmisto::cli
