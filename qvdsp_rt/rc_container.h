// The room-correction container that each lane of the room-correction group holds, whatever
// kind of processor (FIIR, DRFIR, MRFIR) it wraps, and the steps the three kinds of the "rc"
// loader share on it: binding, opening the idle lane, the latency word and taking up a
// convolver's pending route table.
//
// This file knows no kind: the kinds build on it, and the take-over between two lanes,
// which must tell the kinds apart, lives above them (rc_take_over.h). Control-thread calls
// unless a comment says otherwise; nothing here allocates after creation.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/qvdsp.h"

// The room-correction container (type 1007): latency, reset and process are the inner
// processor's; `delay` is the latency word of the filter committed into it (0 while it
// holds none). The loader that has the lane writes it, at its commit or when it begins to
// rewrite the lane; any thread reads it for qvdsp_get_latency, and the group's bypass and
// the full-rate band follow it on the audio thread.
struct qvdsp_rc_container {
  nxdsp_processor base;
  std::atomic<int32_t> delay;
  nxdsp_processor* inner;
};

// Wraps `inner` (creation failures are recorded on the allocator).
void qvdsp_rc_container_create(nxdsp_allocator* allocator, qvdsp_rc_container** container, nxdsp_processor* inner);

// A load's checks of the common header's latency word and its marks on the lane:
// QVDSP_LOAD_NOT_SUPPORTED for a word beyond the host's bound (what the group's bypass and
// the sub-sampler's full-rate bank can delay); 0 otherwise.
qvdsp_status qvdsp_rc_check_latency(const qvdsp_loader_host* host, uint32_t latency);
// Before the load first alters the lane: it counts as empty, with no latency word.
void qvdsp_rc_touch(qvdsp_lane_load* lane, qvdsp_rc_container* target);
// At commit: the lane carries the committed blob's latency word.
void qvdsp_rc_set_latency(qvdsp_rc_container* target, uint32_t latency);

// Shared by the three room-correction loaders (FIIR, DRFIR, MRFIR): binding the host and
// the two lanes, and the first step of opening: a bound loader takes the room-correction
// group's idle lane and keeps the metadata. QVDSP_NOT_IMPLEMENTED while unbound.
void qvdsp_rc_loader_bind(qvdsp_filter_loader* head, qvdsp_rc_container* lanes[2], qvdsp_loader_host* host,
                          qvdsp_rc_container* lane0, qvdsp_rc_container* lane1);
qvdsp_status qvdsp_rc_loader_begin_open(qvdsp_filter_loader* head, qvdsp_rc_container* const lanes[2],
                                        qvdsp_lane_load* lane, const qvdsp_filter_metadata* metadata);
// Takes up, on the control thread, a route table that a time-domain convolver's last commit
// left for its next block: a lane of a muted group is never processed, so without this a
// second load into it would find the table still handed over. Only for a convolver of a
// lane that the load holds (no audio block runs it); any other processor is left alone.
void qvdsp_rc_take_up_commit(nxdsp_processor* convolver);
