// What the console's commands hand to the desktop: files and pages opened
// with the desktop's default program (the statistics report in its viewer,
// the help pages in the browser). Tests put their own opener in place, so
// that no program is launched.
//
// Threads: the GUI thread only.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

// Opens `url` with the desktop's default program; true when it was handed
// over.
bool OpenWithDesktop(const QUrl& url);
// Replaces (or, with an empty function, restores) the opener.
void SetDesktopOpener(std::function<bool(const QUrl&)> opener);

// The help page `name` ("index.html"): in the "help" folder of the program
// folder, else next to the executable (where the build puts it), else in the
// installed data folder. Empty when none has it.
QString HelpPagePath(const QString& name);

// The default name of a saved log pane at the local time:
// "LOG_<year>_<month>_<day>_<hhmmss>.txt", or "VANTRELL_LOG_FILE" when the
// local time cannot be had.
QString SavedLogFileName();
