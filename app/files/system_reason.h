// The reason of a failed system call, in French like the rest of the program's messages,
// whatever language the system's own texts are in.
#pragma once

#include <string>

// A short French text for errno value error (Windows-1252, starting in lower case), such as
// "fichier ou dossier introuvable". A value without a French text of its own gets the system's
// text and its number: "No medium found (erreur système 123)".
std::string SystemReason(int error);
