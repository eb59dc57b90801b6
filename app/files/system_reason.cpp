/*
 * Turns an errno value into a French reason for the program's messages. The table is searched in
 * order, and the first matching value wins. A value that has no row gets the system's strerror_r
 * text instead, converted from UTF-8 to Windows-1252, with the value's decimal number appended so
 * that it can be told apart in any language.
 */
#include "app/files/system_reason.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/text/windows1252.h"

namespace {

// The failures that opening, examining and reading a file can meet (Windows-1252 texts).
constexpr std::pair<int, std::string_view> kReasons[] = {
    {ENOENT, "fichier ou dossier introuvable"},
    {EACCES, "permission refus\xE9" "e"},
    {EPERM, "op\xE9ration non permise"},
    {EISDIR, "c'est un dossier"},
    {ENOTDIR, "un \xE9l\xE9ment du chemin n'est pas un dossier"},
    {ELOOP, "trop de niveaux de liens symboliques"},
    {ENAMETOOLONG, "nom de fichier trop long"},
    {EIO, "erreur d'entr\xE9" "e/sortie"},
    {EMFILE, "trop de fichiers ouverts"},
    {ENFILE, "trop de fichiers ouverts dans le syst\xE8me"},
    {ENOMEM, "m\xE9moire insuffisante"},
    {ENXIO, "p\xE9riph\xE9rique ou adresse introuvable"},
    {ENODEV, "p\xE9riph\xE9rique introuvable"},
    {EOVERFLOW, "fichier trop volumineux"},
    {EFBIG, "fichier trop volumineux"},
    {EINVAL, "argument invalide"},
    {EAGAIN, "ressource temporairement indisponible"},
    {EINTR, "appel syst\xE8me interrompu"},
    {EBUSY, "p\xE9riph\xE9rique ou ressource occup\xE9"},
    {ESTALE, "descripteur de fichier NFS p\xE9rim\xE9"},
    {EBADF, "descripteur de fichier invalide"},
    {ENOSPC, "plus de place sur le p\xE9riph\xE9rique"},
    {EDQUOT, "quota de disque d\xE9pass\xE9"},
    {EROFS, "syst\xE8me de fichiers en lecture seule"},
    {ECONNRESET, "connexion r\xE9initialis\xE9" "e par le correspondant"},
    {EPIPE, "tube rompu"},
    {ENOTCONN, "le point de connexion n'est pas connect\xE9"},
    {ETIMEDOUT, "d\xE9lai de connexion d\xE9pass\xE9"},
};

}  // namespace

std::string SystemReason(int error) {
  for (const auto& [value, reason] : kReasons)
    if (value == error) return std::string(reason);
  // The system's own text, in its language, and the number that names it in any language.
  char buffer[256];
  // The returned pointer is used as the text, as the GNU form of strerror_r gives it; the 256-byte
  // buffer is only a place where that text may be written.
  const std::string text = Utf8ToWindows1252(::strerror_r(error, buffer, sizeof buffer)).bytes;
  return text + " (erreur syst\xE8me " + std::to_string(error) + ")";
}
