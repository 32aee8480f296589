// The plain process logger: "YYYY/MM/DD HH:MM:SS text" lines, standard error until switched.
#pragma once

#include <string_view>

namespace trel::log {

class Plain {
 public:
  // Prints one line: local date and time, a blank, the text (a newline is added when missing).
  static void Print(std::string_view text);
  // Sends every later line to standard output (verify's watch mode does this).
  static void UseStdout();
  // Flushes buffered standard streams, prints like Print and ends the process with status 1 at
  // once: no exit handlers or static destructors run, so threads still at work cannot trip on
  // them.
  [[noreturn]] static void Fatal(std::string_view text);
};

}  // namespace trel::log
