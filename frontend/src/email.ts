// E-mail addresses as the page compares them, in the same form as the native side: white space cut
// at both ends, then lower case. An address is shown as it was first stored.
export function emailKey(email: string): string {
  return email.trim().toLowerCase();
}

export function sameEmail(a: string, b: string): boolean {
  return emailKey(a) === emailKey(b);
}
