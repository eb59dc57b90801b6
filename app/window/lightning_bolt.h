// The picture of the window's "Envoyer" button: a 16 x 16 lightning bolt, yellow with a white
// highlight and a black outline, on a transparent ground.
#pragma once

#include <QPixmap>

QPixmap LightningBoltPicture();
