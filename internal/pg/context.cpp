#include "internal/pg/context.h"
