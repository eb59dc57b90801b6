/*
 * Builds the two fixed answers to the information requests: the version line from ProgramVersion
 * and the usage page. Both texts are UTF-8 and end with a newline, so the caller can write them to
 * standard output as they are, while the Windows-1252 messages are converted by HeadlessLines
 * before they are written. Nothing here reads or checks the options, environment variables,
 * limits, paths or exit statuses that the usage page lists. They are text only, so a change to the
 * program's behaviour has to be carried into this page by hand.
 */
#include "app/launcher/usage.h"

#include "app/version.h"

// Wrapping the first literal in std::string makes each + concatenate text instead of working on a
// bare character array; the trailing newline ends the line before the shell prompt.
std::string VersionText() { return std::string("quillpost ") + ProgramVersion + "\n"; }

// Returns a fresh string on every call, so callers may keep or change it; the whole page is one
// literal with nothing put in at run time.
std::string UsageText() {
  // A raw literal: the quotes, the backslashes that continue the shell examples and the
  // indentation are all output exactly as written, up to the closing delimiter. The accented
  // letters are the UTF-8 bytes of the source file, so the file has to stay UTF-8. The text starts
  // right after the opening delimiter, so the page begins with its first word, and the delimiter
  // stands after the last newline, so the page ends with one.
  return R"(Usage : quillpost expéditeur serveur[/identifiant] sujet corps destinataire [NoTest]
        quillpost --help | --version | -h | -v
        quillpost --sendmail [options de sendmail] [destinataire ...] < message
        quillpost --flush-queue | --list-queue

Envoie un message par un serveur SMTP. Avec six paramètres dont le sixième est NoTest
(majuscules ou minuscules), le message part au démarrage et le programme se termine seul ;
sinon la fenêtre s'ouvre avec les champs remplis.

  expéditeur    adresse de l'expéditeur
  serveur       hôte, hôte:port ou [IPv6]:port (port 25 par défaut),
                suivi en option de /identifiant (connexion authentifiée en mode
                batch quand un secret est donné, voir plus bas) ; précédé de smtps:// (TLS,
                port 465 par défaut) ou de smtp+starttls:// (STARTTLS, port
                587 par défaut) pour une session chiffrée, dont le certificat
                est vérifié (QUILLPOST_CA_FILE : fichier PEM d'autorités en plus) ;
                ou @compte[/identifiant] (mode batch) : un compte du fichier de
                configuration (voir plus bas)
  sujet         sujet du message
  corps         texte du message, ou -f suivi du nom d'un fichier texte, de
                toute taille, lu pendant l'envoi ; -f- : l'entrée standard
                (mode batch). Les lignes partent telles qu'écrites.
  destinataire  une adresse ; -x suivi d'un fichier d'adresses (un message
                pour toutes) ; -y suivi d'un fichier d'adresses (un message
                par adresse, sur une seule connexion)
  Les fichiers (-f, -x, -y) sont des fichiers ordinaires ; -x et -y de 32 Mo au plus. Dans un fichier
  d'adresses, les lignes vides sont ignorées ; -x en accepte 1000 au plus. Une adresse
  vide ou avec une espace, <, > ou un caractère de contrôle est refusée avant tout envoi.

Sans affichage (ni DISPLAY ni WAYLAND_DISPLAY, ou affichage injoignable), seul l'envoi en
mode batch est possible ; les messages vont sur la sortie d'erreur (caractères de contrôle
échappés). En mode batch avec affichage, ils y vont aussi. Le mode batch s'arrête après
30 s sans progrès (réponse reçue, commande ou octets partis sur le réseau), et au plus
tard 5 s plus tard ; la réponse au "." final est attendue 10 min, que ces limites laissent.

Environnement :
  QUILLPOST_CA_FILE               fichier PEM d'autorités de confiance en plus (TLS)
  QUILLPOST_ALLOW_PLAINTEXT_AUTH  1 : permet AUTH PLAIN/LOGIN sans chiffrement vers un
                                  hôte autre que la machine locale (refusé sinon)
  QUILLPOST_CONFIG                le fichier de configuration à lire
  QUILLPOST_ACCOUNT               le compte que désigne @ seul

Code de sortie :
  0   tout a été envoyé
  1   échec définitif (réponse 5xx, certificat refusé, paramètre ou fichier invalide)
  75  échecs temporaires seulement (réponse 4xx, connexion refusée ou perdue, délai
      dépassé, nom introuvable) : à réessayer plus tard
  2   rien à faire (sans affichage ni envoi en mode batch, ou ligne NoTest invalide)

Authentification en mode batch (avec un identifiant, celui de /identifiant ou
celui de l'entrée netrc de l'hôte), le secret venant, dans cet ordre, de :
  QUILLPOST_PASSWORD_COMMAND  commande lancée par /bin/sh ; sa première ligne
                              de sortie est le mot de passe (ou le jeton)
  NETRC (sinon ~/.netrc)      « machine hôte login identifiant password secret »
                              ou « default ... » ; refusé s'il est lisible par
                              d'autres (chmod 600)
  QUILLPOST_PASSWORD          le mot de passe lui-même
QUILLPOST_AUTH=plain|login|cram-md5|xoauth2|oauthbearer impose le mécanisme ;
sinon CRAM-MD5, puis LOGIN, puis PLAIN, selon ce que le serveur propose.
QUILLPOST_TRACE=1 écrit le dialogue SMTP sur la sortie d'erreur (secrets
masqués, lignes du corps comptées et non montrées). Détails : man quillpost.

Fichier de configuration (le premier trouvé) : $QUILLPOST_CONFIG,
$XDG_CONFIG_HOME/quillpost/config (sinon ~/.config/quillpost/config), /etc/quillpost.conf.
  [work]                      un compte par section ; avant la première : default = nom
  host = smtp.example.org     port, tls (off, starttls, tls), user, password_command,
  tls = starttls              password (fichier en chmod 600), auth, from (adresse ou
  user = moi@example.org      *@domaine), ca_file, ehlo_name, allow_plaintext_auth
  password_command = pass show smtp        (yes/no), queue (on/off)
@ seul : le compte de QUILLPOST_ACCOUNT, sinon celui dont from sert l'expéditeur, sinon
default. Un fichier ou un compte inutilisable : code 1, le fichier et la ligne en erreur.

Face sendmail : lancé sous le nom sendmail (un lien) ou avec --sendmail, le programme lit
un message sur l'entrée standard et l'envoie tel quel par un compte du fichier de
configuration (options -t -i -f -F -r -v -N -R -V -a ; codes de sortie de sysexits.h).
Détails : man quillpost, section SENDMAIL FACE.

File d'attente : avec queue = on (par défaut pour /etc/quillpost.conf), un message qui ne
peut partir pour une raison temporaire est gardé (code 0) dans $QUILLPOST_QUEUE, sinon
/var/spool/quillpost pour root, sinon ~/.local/state/quillpost/queue ; de même, dans un
envoi -y par @compte, les messages qu'une connexion perdue laisse non envoyés.
  --flush-queue (ou sendmail -q)              envoie ce qui attend son tour
  --list-queue (ou mailq, sendmail -bp)       une ligne par message
Nouvel essai après 5 min, puis 10, 20... jusqu'à 4 h (QUILLPOST_QUEUE_RETRY) ; abandon dans
failed/ après un refus définitif ou 5 jours (QUILLPOST_QUEUE_LIFETIME). Un utilisateur qui
ne peut lire /etc/quillpost.conf dépose son message dans /var/spool/quillpost/incoming ; le
--flush-queue de root l'envoie par le compte du système. Détails : man quillpost, section QUEUE.

Exemples :
  quillpost moi@example.org smtp.example.org:587 "Rapport" -frapport.txt toi@example.org NoTest
  make rapport | QUILLPOST_PASSWORD_COMMAND='pass show smtp' \
    quillpost moi@example.org smtp+starttls://smtp.example.org/moi "Rapport" -f- toi@example.org NoTest
  QUILLPOST_AUTH=xoauth2 QUILLPOST_PASSWORD_COMMAND=~/bin/smtp-token \
    quillpost moi@example.org smtps://smtp.example.org/moi@example.org "Rapport" -frapport.txt toi@example.org NoTest
  quillpost moi@example.org @work "Rapport" -frapport.txt toi@example.org NoTest
)";
}
