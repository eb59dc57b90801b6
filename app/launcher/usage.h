// The texts of --help and --version (UTF-8, for the terminal).
#pragma once

#include <string>

std::string UsageText();
std::string VersionText();
