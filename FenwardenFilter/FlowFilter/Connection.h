#pragma once

namespace fenwarden {

// The record of one socket flow's facts and the policy's decision on them.
// Declared so that the provider's tables can hold it; its fields and its
// builder from a flow come with the connection record's own issue, until
// then a record knows nothing of its flow.
class Connection {};

}  // namespace fenwarden
