/* The least a program can do to follow its login session as the monitor does: nothing where
 * logind does not run; else sd-login loaded with dlopen, the session (or, outside any, the
 * user's seats) read once, logind's seats counted, a monitor of logind's changes made with its
 * events and deadline asked, and a timer for retries made, or the library given up again where
 * there is nothing to follow. */
#pragma once

/* Exits 1 when what it needs fails. */
void followLoginSession(void);
