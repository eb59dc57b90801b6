// Writing a whole buffer to a descriptor, whatever the number of writes it takes.
#pragma once

#include <string_view>

// Writes all of bytes to fd, again after an interrupted or partial write; false with errno set
// when a write fails.
bool WriteAll(int fd, std::string_view bytes);
