function i = system_index(name)
% Where the loaded model or library NAME is in TARN_HOST.systems; [] when
% it is not loaded.
global TARN_HOST
i = [];
if ~isempty(TARN_HOST.systems)
  i = find(strcmp({TARN_HOST.systems.name}, name), 1);
end
end
