#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace ovra::bench {

// The demo account service (tools/demo-service) as a child process on 127.0.0.1, serving the assistant's feed
// from `assistantUpdates`, so a benchmark measures the assistant without the service. Its output lands in
// `output`; the constructor waits up to 30 s for its account lines and throws when they do not come. The
// child is killed and reaped when the object goes.
class DemoServiceProcess {
  public:
    DemoServiceProcess(const std::filesystem::path& assistantUpdates, const std::filesystem::path& output,
                       int port = 0);
    ~DemoServiceProcess();
    DemoServiceProcess(const DemoServiceProcess&) = delete;
    DemoServiceProcess& operator=(const DemoServiceProcess&) = delete;

    const std::string& origin() const { return origin_; }
    int port() const;
    const std::string& email() const { return email_; }
    const std::string& password() const { return password_; }
    // The digits of the newest captcha, as a person reads them off the window.
    std::string latestCaptcha() const;
    // Ends every session, as the service does on its own.
    void expireSessions() const;

  private:
    pid_t pid_ = -1;
    std::string origin_;
    std::string email_;
    std::string password_;
};

}  // namespace ovra::bench
