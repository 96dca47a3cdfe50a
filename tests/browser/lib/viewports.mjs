// The two screens the desk is checked on: a laptop and a touch tablet.
export const VIEWPORTS = [
  { label: 'laptop', opts: { viewport: { width: 1440, height: 900 } } },
  { label: 'tablet', opts: { viewport: { width: 1024, height: 768 }, hasTouch: true, isMobile: true } },
];
