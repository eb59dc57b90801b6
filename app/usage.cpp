/*
 * Holds the program's version line and its French help text, both fixed strings. The version comes
 * from QP_VERSION, which the build must define, or compilation stops.
 */
#include "app/usage.h"

#ifndef QP_VERSION
#error "QP_VERSION must name the program's version"
#endif

// QP_VERSION must be a string literal: it is joined to the literals around it at compile time, so
// a literal V gives "quillpost V\n".
std::string VersionText() { return "quillpost " QP_VERSION "\n"; }

std::string UsageText() {
  // A raw literal: its line breaks, quotes and accented letters go out as written, and the text
  // ends with one newline. Its exit codes 0, 1 and 2 are those of this program, not the sysexits
  // statuses of the sendmail face.
  return R"(Usage : quillpost expéditeur serveur[/identifiant] sujet corps destinataire [NoTest]
        quillpost --help | --version

Envoie un message par un serveur SMTP. Avec six paramètres dont le sixième est NoTest
(majuscules ou minuscules), le message part au démarrage et le programme se termine seul ;
sinon la fenêtre s'ouvre avec les champs remplis.

  expéditeur    adresse de l'expéditeur
  serveur       hôte, hôte:port ou [IPv6]:port (port 25 par défaut),
                suivi en option de /identifiant ; précédé de smtps:// (TLS,
                port 465 par défaut) ou de smtp+starttls:// (STARTTLS, port
                587 par défaut) pour une session chiffrée, dont le certificat
                est vérifié (QUILLPOST_CA_FILE : fichier PEM d'autorités en plus)
  sujet         sujet du message
  corps         texte du message, ou -f suivi du nom d'un fichier texte
  destinataire  une adresse ; -x suivi d'un fichier d'adresses (un message
                pour toutes) ; -y suivi d'un fichier d'adresses (un message
                par adresse, sur une seule connexion)
  Les fichiers (-f, -x, -y) sont des fichiers ordinaires de 32 Mo au plus.

Sans affichage (ni DISPLAY ni WAYLAND_DISPLAY), seul l'envoi en mode batch est possible ;
les messages vont sur la sortie d'erreur.

Code de sortie : 0 sans échec d'envoi ; 1 si l'envoi en mode batch a échoué ;
2 sans affichage et sans envoi en mode batch.

Exemple :
  quillpost moi@example.org smtp.example.org:587 "Rapport" -frapport.txt toi@example.org NoTest
)";
}
