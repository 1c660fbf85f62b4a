// The two static result pages of the OAuth loopback server. Nothing in them comes from a request.
#include "oauth/callback_server.hpp"

namespace quillora::oauth {

namespace {
// Goes inside the head of both pages, since it brings the font links along with the style block.
// The shared .badge rule sets only layout; each page adds the colours in a later style block. If
// the web font cannot be loaded, the font-family list falls back to system fonts. The CSS is
// inline because the server stops after answering the redirect and would not be there to deliver a
// separate stylesheet.
constexpr std::string_view kStyle = R"P(<link rel="preconnect" href="https://fonts.googleapis.com">
<link href="https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600&display=swap" rel="stylesheet">
<style>
*{box-sizing:border-box;margin:0;padding:0}
body{font-family:'Inter',-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;background:#ffffff;color:#09090b;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px}
.container{width:100%;max-width:420px;text-align:center;animation:fadeIn .4s ease-out}
@keyframes fadeIn{from{opacity:0;transform:translateY(10px)}to{opacity:1;transform:translateY(0)}}
@keyframes scaleIn{from{transform:scale(0)}to{transform:scale(1)}}
.logo{width:64px;height:64px;margin:0 auto 24px;color:#6961eb;animation:scaleIn .3s ease-out .1s both}
h1{font-size:24px;font-weight:600;margin-bottom:8px}
p{color:#71717a;font-size:15px;line-height:1.5;margin-bottom:20px}
.badge{display:inline-flex;align-items:center;gap:6px;padding:6px 12px;border-radius:6px;font-size:13px;font-weight:500}
.separator{height:1px;background:#e4e4e7;margin:28px 0 16px}
.links{display:flex;justify-content:center;gap:20px}
.links a{color:#71717a;text-decoration:none;font-size:13px;position:relative}
.links a::after{content:'';position:absolute;left:0;bottom:-2px;width:0;height:1px;background:#ff5b00;transition:width .2s}
.links a:hover{color:#ff5b00}
.links a:hover::after{width:100%}
</style>)P";

// Drawn with currentColor, so its colour comes from the .logo rule in kStyle. It is inline for the
// same reason as the styles: the page needs no second request to the loopback server.
constexpr std::string_view kLogo = R"P(<svg class="logo" viewBox="0 0 64 64" fill="none" xmlns="http://www.w3.org/2000/svg" aria-hidden="true"><circle cx="32" cy="32" r="28" stroke="currentColor" stroke-width="6"/><path d="M40 40l12 12" stroke="currentColor" stroke-width="6" stroke-linecap="round"/></svg>)P";

// Joins the parts in order, with no separator and no escaping, so it suits only fixed markup like
// the literals here. The views need to live only for the duration of the call, because their text
// is copied into the returned string.
std::string page(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

const std::string kSuccessPage = page({R"P(
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Login Successful - Quillora Tallisen</title>
)P", kStyle, R"P(
<style>.badge{background:#dcfce7;border:1px solid #bbf7d0;color:#15803d}</style>
<script>window.addEventListener('load',function(){setTimeout(function(){window.location.href='quillora://auth-success';},500);});</script>
</head>
<body>
<div class="container">
)P", kLogo, R"P(
<h1>Welcome to Quillora Tallisen</h1>
<p>You've successfully authenticated. You can now close this tab.</p>
<div class="badge"><svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="3" aria-hidden="true"><path d="M20 6L9 17l-5-5"/></svg>Authentication Successful</div>
<div class="separator"></div>
<div class="links">
<a href="https://docs.quilloratallisen.io" target="_blank" rel="noopener">Documentation</a>
<a href="https://support.quilloratallisen.io" target="_blank" rel="noopener">Support</a>
<a href="https://quilloratallisen.io" target="_blank" rel="noopener">Quillora Tallisen</a>
</div>
</div>
</body>
</html>
)P"});

// Sent in two cases: when the provider reports an error, after which the server stops, and when a
// redirect has a missing or wrong state, after which it goes on waiting. The wording therefore
// stays general and names no cause. The delimiter P in the raw literals is needed here: the
// onclick attributes contain a closing parenthesis followed by a quote, which would end a literal
// without a delimiter.
const std::string kErrorPage = page({R"P(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Authentication Failed - Quillora Tallisen</title>
)P", kStyle, R"P(
<style>
.logo{opacity:.5}
.badge{background:#fef2f2;border:1px solid #fecaca;color:#dc2626}
.buttons{display:flex;gap:12px;justify-content:center;margin:24px 0}
.button{border:none;border-radius:6px;padding:10px 18px;font:inherit;font-size:14px;font-weight:500;cursor:pointer}
.primary{background:#ff5b00;color:#ffffff}
.primary:hover{background:#e54e00}
.secondary{background:#f4f4f5;color:#09090b}
.secondary:hover{background:#e4e4e7}
.solutions{background:#f4f4f5;border-radius:8px;padding:16px 20px;text-align:left}
.solutions h2{font-size:14px;font-weight:600;margin-bottom:8px}
.solutions ul{color:#71717a;font-size:13px;line-height:1.7;padding-left:18px}
</style>
</head>
<body>
<div class="container">
)P", kLogo, R"P(
<h1>Authentication Failed</h1>
<p>We couldn't complete the authentication process. This might be due to cancelled authorization or a temporary issue.</p>
<div class="badge"><svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="3" aria-hidden="true"><path d="M12 7v6M12 17h.01"/></svg>Authentication Error</div>
<div class="buttons">
<button class="button primary" onclick="window.close()">Return to App</button>
<button class="button secondary" onclick="window.location.reload()">Try Again</button>
</div>
<div class="solutions">
<h2>Common Solutions</h2>
<ul>
<li>Make sure you're using the correct Google account</li>
<li>Check that your organization allows Quillora access</li>
<li>Clear your browser cookies and try again</li>
<li>Try using a different browser</li>
</ul>
</div>
<div class="separator"></div>
<div class="links">
<a href="https://docs.quilloratallisen.io" target="_blank" rel="noopener">Documentation</a>
<a href="https://support.quilloratallisen.io" target="_blank" rel="noopener">Support</a>
<a href="https://status.quilloratallisen.io" target="_blank" rel="noopener">System Status</a>
</div>
</div>
</body>
</html>
)P"});
}  // namespace

// These views own nothing and point into the strings above, which live as long as the program.
// They must stay below those strings: within one source file, initialization runs from top to
// bottom, and a view taken earlier would look at a string not yet built. For the same reason,
// initializers of globals in other source files must not read them.
const std::string_view SUCCESS_PAGE_HTML = kSuccessPage;
// External linkage comes from the extern declaration in the included header; a const at namespace
// scope would otherwise be private to this source file and the server could not link to it.
const std::string_view ERROR_PAGE_HTML = kErrorPage;

}  // namespace quillora::oauth
