// The logging context of Log.h: log4cxx's nested diagnostic context.
#include "platform/Log.h"

#include <log4cxx/ndc.h>

namespace logctx {
void Push(const std::string& context) { log4cxx::NDC::push(context); }
void Pop() { log4cxx::NDC::pop(); }
void Remove() { log4cxx::NDC::remove(); }
void Replace(const std::string& context) {
    if (!log4cxx::NDC::empty()) log4cxx::NDC::pop();
    log4cxx::NDC::push(context);
}
}  // namespace logctx
