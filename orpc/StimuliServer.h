// The stimulus back-end as an orpc server: stimuli::Stimuli declares the 8 operations;
// StimuliServer registers one orpc method for each on its orpc::Server base, and every
// operation an implementation leaves alone answers -98 (STATUS_UNIMPLEMENTED) with
// empty text.
//
// What you may rely on:
// - startStimuli receives the whole payload that arrived, checked first: fewer than 28
//   bytes is -96; for types 0 and 3 a negative count or fewer than 28 + 8 x count bytes
//   is -95, for types 1 and 2 fewer than 32 bytes is -95. So the operation may read
//   count entries (types 0 and 3) or the first entry's channel (types 1 and 2); other
//   types reach it unchecked, for it to refuse.
// - Operations run concurrently (up to eight at once); an implementation guards its own
//   state, and calls stop() first in its destructor.
#pragma once

#include <string>

#include "orpc/Messages.h"
#include "orpc/Server.h"

namespace stimuli {

extern const char* const kStimuliGainInfoGet;
extern const char* const kStimuliGainSet;
extern const char* const kStimuliGainGet;
extern const char* const kStimuliStart;
extern const char* const kStimuliProgressGet;
extern const char* const kStimuliStop;
extern const char* const kStimuliMeasurementModeSet;
extern const char* const kStimuliInfoGet;

class Stimuli {
public:
    virtual ~Stimuli() = default;

    virtual gain_info_msg getStimuliGainInfo() const = 0;
    virtual void setStimuliGain(const gain_msg& gain) = 0;
    virtual gain_msg getStimuliGain(const index_msg& channel) const = 0;
    virtual void startStimuli(const start_stimuli_msg& start) = 0;
    virtual stimuli_progress_msg getStimuliProgress() const = 0;
    virtual void stopStimuli() = 0;
    virtual void setMeasurementMode(const boolean_msg& mode) = 0;
    virtual stimuli_info_msg getStimuliInfo() const = 0;
};

class StimuliServer : public orpc::Server, protected Stimuli {
public:
    explicit StimuliServer(const std::string& url, const orpc::SocketAccess& access = orpc::SocketAccess());
    ~StimuliServer() override;

protected:
    gain_info_msg getStimuliGainInfo() const override;
    void setStimuliGain(const gain_msg& gain) override;
    gain_msg getStimuliGain(const index_msg& channel) const override;
    void startStimuli(const start_stimuli_msg& start) override;
    stimuli_progress_msg getStimuliProgress() const override;
    void stopStimuli() override;
    void setMeasurementMode(const boolean_msg& mode) override;
    stimuli_info_msg getStimuliInfo() const override;

private:
    void checkedStartStimuli(const start_stimuli_msg& start, size_t length);
};

}  // namespace stimuli
