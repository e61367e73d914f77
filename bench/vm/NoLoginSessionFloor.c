/* A static program cannot load sd-login, as the static monitor does not: it follows nothing. */
#include "LoginSessionFloor.h"

void followLoginSession(void) {}
