#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common/env.hpp"

namespace tolvex::testing {

/// Makes standard output a pseudo terminal (and NO_COLOR unset) while the value lives, so
/// that code which asks whether it may colour its output says yes. Nothing may be printed
/// meanwhile; the previous standard output and NO_COLOR come back afterwards.
struct StdoutOnTerminal {
  StdoutOnTerminal() {
    no_color_ = common::env::get("NO_COLOR");
    common::env::unset("NO_COLOR");
    std::fflush(stdout);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(slave_, STDOUT_FILENO);
  }
  ~StdoutOnTerminal() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    if (no_color_) common::env::set("NO_COLOR", *no_color_);
  }
  StdoutOnTerminal(const StdoutOnTerminal&) = delete;
  StdoutOnTerminal& operator=(const StdoutOnTerminal&) = delete;

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
  std::optional<std::string> no_color_;
};

}  // namespace tolvex::testing
