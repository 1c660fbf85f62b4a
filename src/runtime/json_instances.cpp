// The one compiled copy of the JSON library's classes (see json_instances.hpp).
#include "runtime/json_instances.hpp"

QT_JSON_INSTANCES()
