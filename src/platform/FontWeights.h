#pragma once

#include <QFont>

// A font asked for at medium weight is drawn with the regular face when no family has a
// face nearer to medium than its regular one (the usual case: few families have a medium
// face). Then both weights draw the same, but Qt keeps a font engine for each weight it is
// asked for, and each engine costs its own font configuration match, face set-up and text
// shaping. The answer covers every family, so fallback fonts (Japanese text, say) draw the
// same too. Looked up once; callable from any thread.
bool mediumDrawsAsRegular();

// `weight`, or the regular weight where it would draw the same.
QFont::Weight drawnWeight(QFont::Weight weight);
