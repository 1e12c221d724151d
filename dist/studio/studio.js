// Draws a sample room on the plan canvas and plays a step sound on request.
window.addEventListener('DOMContentLoaded', () => {
  const canvas = document.getElementById('plan');
  if (canvas) {
    const ctx = canvas.getContext('2d');
    ctx.strokeStyle = '#1e2234';
    ctx.lineWidth = 6;
    ctx.strokeRect(60, 40, 360, 240);
    ctx.beginPath();
    ctx.moveTo(240, 40);
    ctx.lineTo(240, 150);
    ctx.stroke();
  }
  const step = new Audio('/studio/step.wav');
  const button = document.getElementById('step');
  if (button) button.addEventListener('click', () => step.play().catch(() => {}));
});
