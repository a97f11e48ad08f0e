// Operations not built yet: each section goes away as its real
// implementation lands in its own file.
#include "controller/controller.h"
