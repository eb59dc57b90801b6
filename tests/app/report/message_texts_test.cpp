// The window's texts are kept as Windows-1252 bytes; each must read as the French text it stands for.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/request/batch_command.h"
#include "app/request/mailto_import.h"
#include "app/text/windows1252.h"

namespace {

struct TextCase {
  std::string_view bytes;
  const char* utf8;
};

TEST(MessageTexts, ReadAsTheirFrenchText) {
  const TextCase cases[] = {
      {BatchMissingFieldMessage, "Il manque au moins un paramètre"},
      {BatchCommandCreatedMessage,
       "La commande a été créée dans le presse-papier\ret peut être collée où bon vous semble"},
      {MailtoInvalidMessage, "Pas de commande mailto valide dans le presse-papier"},
      {MailtoLocalFileMessage, "Commande mailto refusée : elle ferait lire un fichier local (préfixe -F, -X ou -Y)"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Windows1252ToUtf8(c.bytes), c.utf8);
}

}  // namespace
