#include "app/start_args.h"

#include <algorithm>

#include "product/identity.h"

namespace k7m {

bool start_minimized(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == identity::kMinimizedFlag; });
}

bool asks_for_version(const std::vector<std::string>& args) {
  return args.size() > 1 && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
           return a == identity::kVersionFlag;
         });
}

std::string version_text() {
  return std::string(identity::kProductName) + " " + std::string(identity::kVersion);
}

std::vector<std::string> args_from_main(int argc, char** argv) {
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace k7m
