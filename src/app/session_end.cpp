/*
 * Maps a quit signal to its cause, then weighs that cause against the session facts.
 */
#include "app/session_end.h"

#include <csignal>

namespace larkspire::app {

QuitCause quitCauseOfSignal(int signo) {
    switch (signo) {
        case SIGTERM:
            return QuitCause::sigterm;
        case SIGHUP:
            return QuitCause::sighup;
        case SIGINT:
            return QuitCause::sigint;
        default:
            return QuitCause::user;
    }
}

bool endsWithSession(QuitCause cause, const SessionEndFacts& facts) {
    if (facts.managerEnding || facts.sessionClosing)
        return true;
    // With only the display lost, sigterm and sighup give true, sigint and user false.
    return facts.displayLost && (cause == QuitCause::sigterm || cause == QuitCause::sighup);
}

}  // namespace larkspire::app
