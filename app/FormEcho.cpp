#include "app/FormEcho.h"

#include "app/FastCgiMain.h"
#include "app/KitEngines.h"
#include "app/ResidentServer.h"
#include "cgi/CgiSEng.h"
#include "cgi/CgiWEng.h"
#include "platform/Files.h"
#include "platform/Library.h"
#include "platform/Module.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace zd {

namespace {

constexpr std::string_view FileNameSuffix = "_FILENAME";
constexpr std::string_view ContentTypeSuffix = "_CONTENT_TYPE";

// The multipart reader lists an upload as <name>, <name>_FILENAME (its temporary file) and, when
// the client sent one, <name>_CONTENT_TYPE. Only a temporary file this request stored makes an
// upload: a client may send a <name>_FILENAME field naming any file, which is then just a field.
std::unordered_set<std::string> UploadNames(const THttpEngine& engine,
                                            const std::vector<std::string>& names) {
    const std::unordered_set<std::string> listed(names.begin(), names.end());
    std::unordered_set<std::string> uploads;
    for (const std::string& name : names) {
        if (!name.ends_with(FileNameSuffix)) {
            continue;
        }
        std::string base = name.substr(0, name.size() - FileNameSuffix.size());
        if (listed.contains(base) && IsRequestUploadFile(engine.GetField(name, ""))) {
            uploads.insert(std::move(base));
        }
    }
    return uploads;
}

// The bookkeeping entries of an upload are shown on the upload's own line.
bool IsUploadDetail(const std::unordered_set<std::string>& uploads, const std::string& name) {
    for (const std::string_view suffix : {FileNameSuffix, ContentTypeSuffix}) {
        if (name.ends_with(suffix) &&
            uploads.contains(name.substr(0, name.size() - suffix.size()))) {
            return true;
        }
    }
    return false;
}

std::string HexText(const unsigned char* bytes, std::size_t count) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 0x0f];
    }
    return text;
}

// libcrypto is loaded when the first upload is hashed, not at every start: a CGI program starts
// once per request, and most requests carry no file. Loading it also runs its CPU probe, which is
// costly in a virtual machine.
struct EvpFunctions {
    TLibrary Library;
    decltype(&EVP_MD_CTX_new) MdCtxNew = nullptr;
    decltype(&EVP_MD_CTX_free) MdCtxFree = nullptr;
    decltype(&EVP_sha256) Sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) DigestInit = nullptr;
    decltype(&EVP_DigestUpdate) DigestUpdate = nullptr;
    decltype(&EVP_DigestFinal_ex) DigestFinal = nullptr;
};

template <typename Function>
void Bind(const TLibrary& library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(library.Symbol(name));
    if (!function) {
        throw Exception(std::string("FormEcho: libcrypto has no ") + name);
    }
}

EvpFunctions LoadEvp() {
    EvpFunctions evp;
    // The library of the major version whose headers this was built with.
    evp.Library = TLibrary::Load("libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR));
    Bind(evp.Library, "EVP_MD_CTX_new", evp.MdCtxNew);
    Bind(evp.Library, "EVP_MD_CTX_free", evp.MdCtxFree);
    Bind(evp.Library, "EVP_sha256", evp.Sha256);
    Bind(evp.Library, "EVP_DigestInit_ex", evp.DigestInit);
    Bind(evp.Library, "EVP_DigestUpdate", evp.DigestUpdate);
    Bind(evp.Library, "EVP_DigestFinal_ex", evp.DigestFinal);
    return evp;
}

const EvpFunctions& Evp() {
    static const EvpFunctions evp = LoadEvp();
    return evp;
}

std::string UploadLine(const THttpEngine& engine, const std::string& name) {
    const std::string clientName = engine.GetField(name, "");
    const std::string contentType =
        engine.GetField(name + std::string(ContentTypeSuffix), "unknown");
    const std::string tempPath = engine.GetField(name + std::string(FileNameSuffix), "");
    std::string line = name + ": file " + clientName + ", " + contentType + ", ";
    try {
        const FileDigest digest = DigestFile(tempPath);
        line += IntToStr(digest.Size) + " bytes, sha256 " + digest.Sha256;
    } catch (const Exception& error) {
        line += error.Message();
    }
    return line;
}

} // namespace

FileDigest DigestFile(const std::string& path) {
    const EvpFunctions& evp = Evp();
    FileHandle file = FileHandle::Open(path, FileAccess::Read);
    const std::unique_ptr<EVP_MD_CTX, decltype(evp.MdCtxFree)> context(evp.MdCtxNew(),
                                                                       evp.MdCtxFree);
    if (!context || evp.DigestInit(context.get(), evp.Sha256(), nullptr) != 1) {
        throw Exception("FormEcho: cannot start SHA-256 for " + path);
    }
    FileDigest digest;
    std::vector<char> block(256 * 1024);
    for (;;) {
        const std::size_t got = file.ReadSome(block.data(), block.size());
        if (got == 0) {
            break;
        }
        evp.DigestUpdate(context.get(), block.data(), got);
        digest.Size += static_cast<std::int64_t>(got);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int hashSize = 0;
    if (evp.DigestFinal(context.get(), hash.data(), &hashSize) != 1) {
        throw Exception("FormEcho: cannot finish SHA-256 for " + path);
    }
    digest.Sha256 = HexText(hash.data(), hashSize);
    return digest;
}

TFormEcho::TFormEcho(TComponent* owner, std::int32_t autoReadLimit)
    : TForm(owner)
    , FAutoReadLimit(autoReadLimit) {
    auto* engine = new TGeneralHttpEngine(this);
    // Field values and file names are shown as the bytes that arrived: text/plain, no charset.
    engine->SetAutoContentType("text/plain");
    engine->SetAutoReadLimit(FAutoReadLimit);
    engine->SetOnExecRequest([this](THttpEngine* sender) { EchoRequest(sender); });
}

std::string TFormEcho::EchoPage(const THttpEngine& engine) {
    const std::vector<std::string> names = engine.GetFieldNames();
    const std::unordered_set<std::string> uploads = UploadNames(engine, names);
    std::string page;
    for (const std::string& name : names) {
        if (IsUploadDetail(uploads, name)) {
            continue;
        }
        page += uploads.contains(name) ? UploadLine(engine, name)
                                       : name + ": " + engine.GetField(name, "");
        page += "\r\n";
    }
    return page;
}

void TFormEcho::EchoRequest(THttpEngine* sender) {
    // Binary output puts the automatic header (text/plain) in front whatever the page begins with,
    // and the whole page leaves in one write.
    const std::string page = EchoPage(*sender);
    if (!page.empty()) {
        sender->WriteData(page.data(), static_cast<std::int32_t>(page.size()));
    }
}

int RunEchoProgram(int argc, char** argv, std::int32_t autoReadLimit, const char* programName) {
    SetProgramArgs(argc, argv);
    const TFormMaker makeForm = [autoReadLimit](TComponent* owner) {
        return new TFormEcho(owner, autoReadLimit);
    };
    // Started by a web server or spawner with a listening socket: a FastCGI program.
    if (StartedAsFastCgi()) {
        return RunFastCgiProgram(FileHandle(STDIN_FILENO), {makeForm, {}, {}});
    }
    InstallEndSignalHandlers(); // uploads are deleted also when a signal ends the process
    return RunToProcessEnd([&makeForm, programName] {
        StartKitProgram(makeForm);
        // A served request has ended the process during the start; being here means this is the
        // resident server, or there was nothing to serve.
        int exitCode = 0;
        if (CgiServerProcess() || WinServerProcess()) {
            RunMessageLoop();
        } else {
            std::fprintf(stderr, "%s: no CGI request to serve: start it from a web server\n",
                         programName);
            exitCode = 1;
        }
        StopKitProgram();
        return exitCode;
    });
}

} // namespace zd
