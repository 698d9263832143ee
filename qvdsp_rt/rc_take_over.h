// The crossfade's take-over between two lanes of the room-correction group. Unlike the
// container (rc_container.h), it tells the kinds of processor apart, so it sits above all
// three (FIIR, DRFIR, MRFIR) and is the only place that dispatches on them. Audio thread.
#pragma once

#include <cstdint>

#include "nxdsp/processor.h"

enum { QVDSP_RC_MAX_WARM_UP_FADES = 25 };

// `to` (the lane coming in) continues the signal state of `from` (the lane that plays), so
// its first audible block is already its filter's steady output, or is after the *warm_up
// samples it sets (at most QVDSP_RC_MAX_WARM_UP_FADES fades, `context` pointing at the
// fade length in samples, the main graph's: about half a second; null, no bound). NXDSP_NOT_AVAILABLE for processors that cannot (they are warmed up
// instead). With `from` null, `to` comes in reset (faded in from the bypass or silence, or
// beside a lane it could not take over from) and *warm_up is its filter's whole memory,
// within the same bound.
int32_t qvdsp_rc_take_history(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up);
