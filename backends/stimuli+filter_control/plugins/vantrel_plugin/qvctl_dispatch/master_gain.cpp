// The engine answers the master-gain and measurement-mode methods in its own request
// handler; a dispatcher that serves them anyway reaches these, which change nothing. They
// live in a file of their own so that a program with a master gain of its own can link
// its definitions in their place.
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvdsp_engine.h"

qvdsp_status qvdsp_master_gain_set(void*, float) { return QVDSP_SUCCESS; }
qvdsp_status qvdsp_master_gain_get(void*, float*) { return QVDSP_SUCCESS; }
qvdsp_status qvdsp_master_gain_range_get(void*, qvdsp_gain_range*) { return QVDSP_SUCCESS; }
qvdsp_status qvdsp_measurement_mode_set(void*, bool) { return QVDSP_SUCCESS; }
