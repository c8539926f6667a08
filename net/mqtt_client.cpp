// The interface has no code of its own; this file gives its signals a home
// (the build's moc step looks for a header beside each source file).
#include "mqtt_client.h"
