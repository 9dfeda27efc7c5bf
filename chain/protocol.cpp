#include "chain/protocol.h"

const std::string DEV_WALLET_JS = ZEMBREL_DEV_WALLET;
const std::string MYFEE_PUB = ZEMBREL_MYFEE_PUB;
