// What the queue's tests hand to the store and read back from it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/queue/queue_store.h"

// A source of the given lines.
inline MessageLines LinesOf(std::vector<std::string> lines) {
  auto next = std::make_shared<std::size_t>(0);
  auto held = std::make_shared<std::vector<std::string>>(std::move(lines));
  return [next, held](std::string_view& line) {
    if (*next >= held->size()) return false;
    line = (*held)[(*next)++];
    return true;
  };
}

inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
