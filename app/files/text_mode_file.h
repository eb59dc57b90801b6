// A text file read in text mode, as the window inserts it into the body: reading stops at the
// first Ctrl-Z (26) or at the end of the file, every CR is dropped and every LF becomes CR LF.
// So lines ending in CR LF or LF end in CR LF, lines ending in a lone CR run together, and a
// last line without a line end stays without one.
#pragma once

#include <string>
#include <string_view>

// The text-mode reading of bytes.
std::string TextModeText(std::string_view bytes);

// The text-mode reading of the file at path (a file name of this system). A file that cannot
// be opened gives the empty text; a read error ends the text where it happened. The file gets
// the checks of the "-f" files: it is opened without waiting, and a folder, a FIFO, a device or
// a file larger than MaxFileBytes throws FileReadError naming shownName (Windows-1252; empty:
// path). A folder counts as a file that cannot be opened.
std::string ReadTextModeFile(const std::string& path, const std::string& shownName = {});
