/*
 * Passes the arguments, the standard streams and a standard-error logger to RunMain.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/trel/entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return trel::cmd::RunMain(args, {std::cout, std::cerr}, trel::log::Logger::Stderr());
}
