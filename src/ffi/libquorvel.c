/* libquorvel is the prebuilt C face (the quorvel_ffi archive) packaged as a
 * shared library; this unit only gives the target a source of its own. It
 * also checks once more that the public header compiles as C in the build. */
#include "quorvel.h"
