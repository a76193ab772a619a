// The service function a Netscape server calls for each request it hands the module, named in the
// server's configuration: Service fn="NsapiService". It hands over to NSapiEng, which returns an
// NSAPI result and lets no exception out.

#include "serverapi/NSapiEng.h"
#include "serverapi/nsapi.h"

extern "C" __attribute__((visibility("default"))) int NsapiService(pblock* pb, Session* sn,
                                                                   Request* rq) {
    return zd::NsapiServiceRequest(pb, sn, rq);
}
