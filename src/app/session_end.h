// Whether a quit comes with the end of the user's session (a log-out), which
// installs nothing at quit, like a shutdown or restart. A GNOME log-out asks
// the session manager's clients to end, logind's session of the process goes
// to "closing", and a process that no client registration reached meets the
// end as its display connection going away together with SIGHUP or SIGTERM.
#pragma once

namespace larkspire::app {

struct SessionEndFacts {
    bool managerEnding = false;   // the session manager asked this client to end
    bool sessionClosing = false;  // logind's session of this process is "closing"
    bool displayLost = false;     // the connection to the display is gone
};

enum class QuitCause { user, sigterm, sighup, sigint };

// QuitCause of a quit signal's number; user for any other number.
QuitCause quitCauseOfSignal(int signo);

// True when the quit ends with the session: a session manager's or logind's
// word counts alone; a lost display only with SIGHUP or SIGTERM (a kill of a
// running app by hand, or Ctrl+C in its terminal, is the user's quit).
bool endsWithSession(QuitCause cause, const SessionEndFacts& facts);

}  // namespace larkspire::app
