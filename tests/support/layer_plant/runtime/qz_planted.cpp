// An upward include: the layer check must refuse this tree.
#include "runtime/qz_types.h"
#include "rpc/clnt_async.h"
