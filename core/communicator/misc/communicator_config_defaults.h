#pragma once

#include "marrowgate/communicator/v1/communicator_config.pb.h"

namespace marrowgate::communicator {

// Fills the communicator's built-in defaults into `config` in place: makes every section present
// and replaces unset (zero, negative where that has no meaning, or absent optional) values. A null
// pointer does nothing. Never fails; values the file set keep their meaning. The communicator
// makes its own further checks when it is built.
void fill_communicator_defaults(marrowgate::communicator::v1::CommunicatorConfig* config);

}  // namespace marrowgate::communicator
