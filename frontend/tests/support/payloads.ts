// The classic payloads, each with the text the reader sees instead.
export const PAYLOADS: [string, string][] = [
  ["<script>window.hit = 1</script>", "<script>window.hit = 1</script>"],
  ['<img src=x onerror="window.hit=1">', '<img src=x onerror="window.hit=1">'],
  ['<svg onload="window.hit=1"><circle r="1"/></svg>', '<svg onload="window.hit=1"><circle r="1"/></svg>'],
  ["[click](javascript:window.hit=1)", "click"],
  ["[click](JaVaScRiPt:window.hit=1)", "click"],
  ["[click](\tjavascript:window.hit=1)", "click"],
  ["[click](data:text/html,<script>window.hit=1</script>)", "click"],
  ['<a href="javascript:alert(1)">x</a>', '<a href="javascript:alert(1)">x</a>'],
  ['<iframe src="https://example.com"></iframe>', '<iframe src="https://example.com"></iframe>'],
  ["![x](https://example.com/track.png)", "x"],
  ['<p onclick="window.hit=1">hi</p>', '<p onclick="window.hit=1">hi</p>'],
  // Markup that changes meaning when parsed a second time.
  ['<math><mtext><table><mglyph><style><img src=x onerror="window.hit=1">', '<math><mtext><table><mglyph><style><img src=x onerror="window.hit=1">'],
  ['<svg></p><style><a id="</style><img src=1 onerror=window.hit=1>">', '<svg></p><style><a id="</style><img src=1 onerror=window.hit=1>">'],
  ['<noscript><p title="</noscript><img src=x onerror=window.hit=1>">', '<noscript><p title="</noscript><img src=x onerror=window.hit=1>">'],
  ["`<img src=x onerror=window.hit=1>`", "<img src=x onerror=window.hit=1>"],
];

