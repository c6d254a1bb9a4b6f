import { useForm } from "@tanstack/react-form"
import { useNavigate } from "@tanstack/react-router"
import { toast } from "sonner"
import { Button } from "@/components/ui/button"
import { PageLoader } from "@/components/ui/page-loader"
import { authClient } from "@/lib/service/auth"
import { submitWith, TextField } from "./form-field"
import { signUpSchema } from "./schemas"

export function SignUpForm({ onSwitchToSignIn }: { onSwitchToSignIn: () => void }) {
  const { isPending, refetch } = authClient.useSession()
  const navigate = useNavigate()
  const form = useForm({
    defaultValues: { email: "", password: "", name: "" },
    validators: { onSubmit: signUpSchema },
    onSubmit: async ({ value }) => {
      try {
        await authClient.signUp.email(
          { email: value.email, password: value.password, name: value.name },
          {
            onSuccess: async () => {
              // The client's own read of the new session comes 10 ms later, after the guard of
              // "/dashboard" would already have found none; read it now. Without a session for
              // the new account that guard still moves the player on to "/login".
              await refetch().catch(() => {})
              await navigate({ to: "/dashboard" })
              toast.success("Vui lòng truy cập email của bạn để kích hoạt tài khoản")
            },
            onError: ({ error }) => void toast.error(error.message || error.statusText),
          },
        )
      } catch {
        // No answer at all: nothing is shown.
      }
    },
  })

  if (isPending) return <PageLoader />

  return (
    <div className="mx-auto mt-10 flex w-full max-w-md flex-col gap-6 p-6">
      <h1 className="text-center text-3xl font-bold">Đăng ký</h1>
      <form
        className="flex flex-col gap-4"
        onSubmit={submitWith(form)}
      >
        <form.Field name="name">{(field) => <TextField field={field} label="Name" type="text" />}</form.Field>
        <form.Field name="email">{(field) => <TextField field={field} label="Email" type="email" />}</form.Field>
        <form.Field name="password">{(field) => <TextField field={field} label="Password" type="password" />}</form.Field>
        <form.Subscribe selector={(state) => state.isSubmitting}>
          {(submitting) => (
            <Button type="submit" className="w-full" disabled={submitting}>
              {submitting ? "Đang xử lý..." : "Đăng ký"}
            </Button>
          )}
        </form.Subscribe>
        <p className="text-sm text-muted-foreground">
          Sau khi đăng ký thành công, vui lòng truy cập email của bạn để kích hoạt tài khoản.
        </p>
      </form>
      <Button type="button" variant="link" className="mx-auto text-indigo-500" onClick={onSwitchToSignIn}>
        Đã có tài khoản? Đăng nhập
      </Button>
    </div>
  )
}
