// Feeds arbitrary forms to the multipart reader. The input's first line is the content type,
// the rest the body; without a line break the whole input is the body of a fixed form type.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/text.h"
#include "web/multipart.h"

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view type = "multipart/form-data; boundary=b";
  std::string_view body = input;
  if (std::size_t nl = input.find('\n'); nl != std::string_view::npos) {
    type = input.substr(0, nl);
    body = input.substr(nl + 1);
  }
  auto form = engram::TryParseMultipart(type, body);
  if (!form) return 0;
  for (const auto& [name, value] : form->Fields)
    Check(engram::IsValidUtf8(name) && engram::IsValidUtf8(value));
  if (form->File) Check(form->File->Data.size() <= body.size());
  (void)engram::ExtractBoundary(type);
  return 0;
}
