#include "app/FormEcho.h"

#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace zd {

namespace {

constexpr std::string_view FileNameSuffix = "_FILENAME";
constexpr std::string_view ContentTypeSuffix = "_CONTENT_TYPE";

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The multipart reader lists an upload as <name>, <name>_FILENAME (its temporary file) and, when
// the client sent one, <name>_CONTENT_TYPE; a field is an upload when its _FILENAME entry exists.
bool IsUpload(const std::vector<std::string>& names, const std::string& name) {
    return Listed(names, name + std::string(FileNameSuffix));
}

// The bookkeeping entries of an upload are shown on the upload's own line.
bool IsUploadDetail(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string_view suffix : {FileNameSuffix, ContentTypeSuffix}) {
        if (EndsWith(name, suffix) &&
            IsUpload(names, name.substr(0, name.size() - suffix.size()))) {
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

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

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
        line += "not stored (" + error.Message() + ")";
    }
    return line;
}

} // namespace

FileDigest DigestFile(const std::string& path) {
    FileHandle file = FileHandle::Open(path, FileAccess::Read);
    const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw Exception("FormEcho: cannot start SHA-256 for " + path);
    }
    FileDigest digest;
    std::vector<char> block(256 * 1024);
    for (;;) {
        const std::size_t got = file.ReadSome(block.data(), block.size());
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), block.data(), got);
        digest.Size += static_cast<std::int64_t>(got);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int hashSize = 0;
    EVP_DigestFinal_ex(context.get(), hash.data(), &hashSize);
    digest.Sha256 = HexText(hash.data(), hashSize);
    return digest;
}

TFormEcho::TFormEcho(TComponent* owner, std::int32_t autoReadLimit)
    : TForm(owner)
    , FAutoReadLimit(autoReadLimit) {}

void TFormEcho::LoadEngine() {
    // Field values and file names are shown as the bytes that arrived: text/plain, no charset.
    TCGIStdEngine::CreateWithSettings(
        this, nullptr, [this](THttpEngine* sender) { EchoRequest(sender); }, nullptr, nullptr,
        /*autoHttpHeader=*/true, "text/plain", /*autoReadInput=*/true, FAutoReadLimit,
        /*sessionName=*/"", /*tempDir=*/"", /*noCache=*/false, /*bufferedOutput=*/false,
        /*autoTerminate=*/true, TCGIMode::NormalMode,
        /*standalone=*/GetEnvVar("SERVER_SOFTWARE").empty() && ParamCount() <= 0);
}

std::string TFormEcho::EchoPage(const THttpEngine& engine) {
    const std::vector<std::string> names = engine.GetFieldNames();
    std::string page;
    for (const std::string& name : names) {
        if (IsUploadDetail(names, name)) {
            continue;
        }
        page += IsUpload(names, name) ? UploadLine(engine, name)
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
    CgiStdStartup();
    Application().Initialize();
    auto* form = new TFormEcho(&Application(), autoReadLimit);
    Application().AddForm(form);
    form->LoadEngine();
    // A served request has ended the process inside LoadEngine; being here means there was none.
    std::fprintf(stderr,
                 "%s: no CGI request to serve: start it from a web server (the resident CGI "
                 "server is not part of this build)\n",
                 programName);
    CgiStdShutdown();
    return 1;
}

} // namespace zd
