// The sample panel only shows that it loaded; the bridge talk lives in the real plug-in.
document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("state").textContent = "Ovra 插件已加载";
});
