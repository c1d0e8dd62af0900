// outcome.h: the store of the calling thread's last outcome.  Only the frame records.
#ifndef KVTPNG32_MODULE_OUTCOME_H
#define KVTPNG32_MODULE_OUTCOME_H

#include "frame.h"

namespace kvt {

void RecordOutcome(Outcome outcome);

}  // namespace kvt

#endif
