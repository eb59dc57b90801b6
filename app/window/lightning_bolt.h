// The picture of the window's "Envoyer" button: a 16 x 16 lightning bolt, yellow with a white
// highlight and a black outline, on a transparent ground. It is drawn from its outline at the
// density asked for, so that it stays sharp on a screen of twice or three times the density.
#pragma once

#include <QIcon>
#include <QPixmap>

// The bolt for a screen of devicePixelRatio device pixels per pixel: 16 x 16 pixels.
QPixmap LightningBoltPicture(qreal devicePixelRatio = 1.0);

// The bolt at densities 1, 1.5, 2 and 3, from which Qt takes the one the screen needs.
QIcon LightningBoltIcon();
