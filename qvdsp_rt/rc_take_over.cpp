#include "qvdsp_rt/rc_take_over.h"

#include <algorithm>
#include <cstdint>

#include "nxdsp/fiir.h"
#include "qvdsp_rt/drfir_rc.h"
#include "qvdsp_rt/fiir_rc.h"
#include "qvdsp_rt/mrfir_rc.h"
#include "qvdsp_rt/rc_container.h"

namespace {

nxdsp_processor* inner_of(nxdsp_processor* p) {
  if (!p || nxdsp_processor_type(p) != NXDSP_TYPE_RC_CONTAINER) return nullptr;
  return reinterpret_cast<qvdsp_rc_container*>(p)->inner;
}

int32_t take_history(nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up) {
  nxdsp_processor* a = inner_of(to);
  nxdsp_processor* b = inner_of(from);
  if (!a || !b) return NXDSP_INVALID_ARGUMENT;
  const int32_t kind = nxdsp_processor_type(a);
  if (nxdsp_processor_type(b) != kind) return NXDSP_NOT_AVAILABLE;
  switch (kind) {
    case NXDSP_TYPE_MRFIR_RC:
      return qvdsp_mrfir_rc_take_history(reinterpret_cast<qvdsp_mrfir_rc_processor*>(a),
                                         reinterpret_cast<qvdsp_mrfir_rc_processor*>(b), warm_up);
    case NXDSP_TYPE_DRFIR_RC:
      return qvdsp_drfir_rc_take_history(reinterpret_cast<qvdsp_drfir_rc_processor*>(a),
                                         reinterpret_cast<qvdsp_drfir_rc_processor*>(b), warm_up);
    case NXDSP_TYPE_FIIR_RC:
      return nxdsp_fiir_take_history(reinterpret_cast<qvdsp_fiir_rc_processor*>(a)->inner,
                                     reinterpret_cast<qvdsp_fiir_rc_processor*>(b)->inner, warm_up);
    default:
      return NXDSP_NOT_AVAILABLE;
  }
}

// A lane that comes in reset has nothing to continue: it runs, unheard, its filter's whole
// memory of the input.
int32_t settle_from_rest(nxdsp_processor* to, int32_t* settle) {
  nxdsp_processor* inner = inner_of(to);
  if (!inner) return NXDSP_INVALID_ARGUMENT;
  switch (nxdsp_processor_type(inner)) {
    case NXDSP_TYPE_FIIR_RC:
      *settle = nxdsp_fiir_settle_from_rest(reinterpret_cast<qvdsp_fiir_rc_processor*>(inner)->inner);
      return NXDSP_OK;
    case NXDSP_TYPE_DRFIR_RC:
      *settle = qvdsp_drfir_rc_settle_from_rest(reinterpret_cast<qvdsp_drfir_rc_processor*>(inner));
      return NXDSP_OK;
    case NXDSP_TYPE_MRFIR_RC:
      *settle = qvdsp_mrfir_rc_settle_from_rest(reinterpret_cast<qvdsp_mrfir_rc_processor*>(inner));
      return NXDSP_OK;
    default:
      return NXDSP_NOT_AVAILABLE;
  }
}

}  // namespace

int32_t qvdsp_rc_take_history(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up) {
  int32_t settle = 0;
  const int32_t r = from ? take_history(to, from, &settle) : settle_from_rest(to, &settle);
  // Loads that come meanwhile wait for the switch, and the daemon's sender waits a second
  // for a lane: the warm-up stops at half of that. Parts slower to settle (sections with
  // poles very near the unit circle) come in that close to their steady output.
  const auto* fade_length = static_cast<const int32_t*>(context);
  const int32_t bound = fade_length ? QVDSP_RC_MAX_WARM_UP_FADES * *fade_length : settle;
  if (warm_up) *warm_up = r == NXDSP_OK ? std::min(std::max(settle, 0), bound) : 0;
  return r;
}
