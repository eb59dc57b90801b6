// The reason of a failed system call, in French like the rest of the program's messages,
// whatever language the system's own texts are in.
#pragma once

#include <string>

// A short French text for errno value error (Windows-1252, starting in lower case), such as
// "fichier ou dossier introuvable"; "erreur système N" for a value without a text of its own.
std::string SystemReason(int error);
