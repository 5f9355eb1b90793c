#pragma once

// Qt makes an accessible interface for every widget shown, renamed or focused, and keeps it,
// before it looks whether anything reads them: with no screen reader, the first window made
// and kept a few hundred interfaces for nobody. Until accessibility comes on, widgets get a
// stand-in that Qt takes for "no interface"; when it comes on, the stand-ins are dropped, and
// each widget is given its real interface when it is first asked for.
// Call once the application object is made; later calls do nothing.
void makeAccessibleInterfacesWhenActive();
